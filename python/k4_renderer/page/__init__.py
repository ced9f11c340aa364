"""The sprite page DIR/index.html, and serving it while watching."""
