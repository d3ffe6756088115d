"""The scenarios of bench/fairness.py, one module each, and what they share (common)."""
