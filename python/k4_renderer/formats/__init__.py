"""Model files read into one shape, whatever their format: triangles,
materials, animation clips and the warnings of what renders without."""
