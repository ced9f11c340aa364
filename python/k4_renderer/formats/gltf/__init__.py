"""glTF and GLB: the JSON checked in a user's words before the importer
reads it, and what the importer cannot read (node matrices in double
precision, step and spline keys)."""
