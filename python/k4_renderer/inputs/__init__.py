"""What the user asked for: command-line settings and description files
turned into tasks, one per object, with names that never collide."""
