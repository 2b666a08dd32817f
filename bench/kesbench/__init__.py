"""The parts of bench/run: processes and their figures (measurements), the servers the
benchmarks talk to (servers), the builds they need (build), their inputs (inputs), the
benchmarks themselves (workloads), and what a run prints and draws (report, plot)."""
