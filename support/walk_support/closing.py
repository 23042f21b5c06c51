"""What owns something outside this process, a namespace, a Debian root,
a terminal server or a program, and gives it back once it is closed."""

import contextlib


class Closing:
    """A context manager that closes itself on the way out; opening()
    guards the making of what it owns, so that a failure half way gives
    back what was made already. close() must take a half-made one."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @contextlib.contextmanager
    def opening(self):
        try:
            yield
        except BaseException:
            self.close()
            raise

    def close(self):
        raise NotImplementedError
