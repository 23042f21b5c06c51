"""An independent model of the walk, for the tests that look at a terminal.

It drives the 32-bit Mersenne Twister of Python's own random module, set to
the state that MT19937's standard initialisation gives seed 5489, and turns
each pair of outputs into a flip and a move by the walk's rules.
"""

import random

FIELD_WIDTH = 40
RIGHT_PROBABILITY = 0.8
DEFAULT_SEED = 5489


def _seeded_engine(seed):
    """A random.Random whose getrandbits(32) yields MT19937(seed)'s outputs."""
    state = [seed]
    for i in range(1, 624):
        previous = state[-1]
        state.append((1812433253 * (previous ^ (previous >> 30)) + i)
                     & 0xFFFFFFFF)
    engine = random.Random()
    # Version 3 state: the 624 words and the index; 624 means "twist first".
    engine.setstate((3, tuple(state) + (624,), None))
    return engine


def positions(count):
    """The dot's columns for frames 1 to count."""
    engine = _seeded_engine(DEFAULT_SEED)
    column = 0
    result = []
    for _ in range(count):
        first = engine.getrandbits(32)
        second = engine.getrandbits(32)
        # Python's floats are IEEE doubles: one rounding in the addition.
        u = (float(first) + float(second) * 2.0**32) * 2.0**-64
        u = min(u, 1.0 - 2.0**-53)
        heads = u < RIGHT_PROBABILITY
        if column == FIELD_WIDTH:
            step = -1
        elif column == 0:
            step = 1
        else:
            step = 1 if heads else -1
        column += step
        result.append(column)
    return result
