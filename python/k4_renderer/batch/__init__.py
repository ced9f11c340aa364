"""Running many objects: here, in local worker processes or on a Dask
cluster, each object's result checked and written as it lands."""
