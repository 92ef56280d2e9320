"""Objects that are not ints or floats but convert to them, for the argument
and property conversion tests."""


class Index:
    """Converts to an int through __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    """Converts to a float through __float__."""

    def __float__(self):
        return 2.5
