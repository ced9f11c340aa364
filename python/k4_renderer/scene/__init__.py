"""An object's scene: its models placed and sized, its animation frames
planned, its views checked for size, and the native render."""
