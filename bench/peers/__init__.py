"""Peer implementations (pandas, polars) of the benchmark workload."""
