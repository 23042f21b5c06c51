"""What the project's tests, CI, benchmark and picture script share: its
processes (walk_support.processes) and its Debian roots
(walk_support.debian_root), and what ctest needs of the Python cases
(walk_support.cases).

It is found through PYTHONPATH, which CMake sets for the tests and
.ci/run for CI: the support/ folder of the checkout.
"""
