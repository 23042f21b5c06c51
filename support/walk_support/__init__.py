"""What the project's checks and scripts share: its processes
(walk_support.processes), what owns something outside the process
(walk_support.closing), its Debian roots (walk_support.debian_root), how
a check fails or skips (walk_support.checks), and what ctest needs of the
Python cases (walk_support.cases).

It is found through PYTHONPATH, which names the support/ folder of the
checkout: CMake sets it for the tests, and each script's caller for it.
"""
