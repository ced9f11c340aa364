"""An object's files: sprites, sheet, metadata and preview, written whole
or not at all."""
