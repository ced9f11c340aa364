"""What every stage shares: errors, safe file reading, output paths,
defaults and limits, palette images."""
