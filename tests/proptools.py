"""Shared pieces of the state-machine tests: elements that know who they are
and report being freed, elements whose hooks call back into the object under
test, texts that must be read by their characters alone, the conversion
error's text, and the settings every machine runs with."""

import itertools
import os

from hypothesis import HealthCheck, settings

# QUARL_PROPERTY_SCALE=50 runs fifty times the examples (for long runs by hand).
SCALE = max(1, int(os.environ.get("QUARL_PROPERTY_SCALE", "1")))


def machine_settings(examples, steps=30):
    return settings(
        max_examples=examples * SCALE,
        stateful_step_count=steps,
        deadline=None,
        database=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
    )


def convert_msg(type_name, target):
    return f"'{type_name}' object cannot be converted to '{target}'"


class Text(str):
    """A str subclass whose own hashing and comparison must never be used."""

    def __hash__(self):
        return 0

    def __eq__(self, other):
        return False


_tokens = itertools.count(10_000_000)  # above any plain int the tests store


def new_token():
    return next(_tokens)


class Reentry:
    """Calls made back into the object under test from inside hooks.

    A machine sets `attempts` to (call, message) pairs: each call goes back
    into the object it tests, and `message` is the RuntimeError that call must
    give while a borrowing operation runs (`active`). Every outcome is
    recorded; outside such an operation a call must succeed."""

    attempts = ()
    active = False
    seen = []
    # Hypothesis keeps each finished machine in reference cycles, so its
    # objects are freed by a collection at any later moment, often while the
    # next machine runs; their destructors must not probe the new machine.
    generation = 0

    @classmethod
    def probe(cls):
        for call, refused in cls.attempts:
            try:
                call()
                outcome = "ok"
            except RuntimeError as error:
                outcome = str(error)
            except BaseException as error:  # noqa: BLE001 - reported by the check
                internal = type(error).__name__ == "InternalFailure" and not isinstance(error, Exception)
                outcome = f"internal: {error.args[0]}" if internal else repr(error)
            cls.seen.append((cls.active, outcome, refused))

    @classmethod
    def reset(cls, *attempts):
        cls.attempts = attempts
        cls.active = False
        cls.seen = []

    @classmethod
    def retire(cls):
        """Ends a machine: what it made calls back into nothing from now on."""
        cls.reset()
        cls.generation += 1

    @classmethod
    def check(cls):
        for active, outcome, refused in cls.seen:
            allowed = {True: {refused}, False: {"ok"}, None: {refused, "ok"}}[active]
            assert outcome in allowed, (active, outcome)
        cls.seen.clear()


class active:
    """Marks the span of one operation that holds the object under test for
    all of it (True), or for part of it (None: a call back may go either way)."""

    def __init__(self, holds=True):
        self.holds = holds

    def __enter__(self):
        Reentry.active = self.holds

    def __exit__(self, *exc):
        Reentry.active = False
        return False


class Canary:
    """An element with a token. Its destructor notes the token, so a model
    that still reaches the token can tell it was freed early; an evil one
    also calls back into the object under test from its destructor."""

    freed = set()
    __slots__ = ("token", "evil", "generation")

    def __init__(self, token, evil=False):
        self.token = token
        self.evil = evil
        self.generation = Reentry.generation

    def __copy__(self):
        return self  # its own shadow: copies would share the token

    def __repr__(self):
        return f"Canary({self.token}{', evil' if self.evil else ''})"

    def __del__(self):
        Canary.freed.add(self.token)
        if self.evil and self.generation == Reentry.generation:
            Reentry.probe()


class EvilKey:
    """A dictionary key whose hash collides with every other EvilKey and whose
    hash and comparison call back into the object under test."""

    __slots__ = ("token",)

    def __init__(self, token):
        self.token = token

    def __repr__(self):
        return f"EvilKey({self.token})"

    def __hash__(self):
        Reentry.probe()
        return 17

    def __eq__(self, other):
        Reentry.probe()
        return self is other


def token_of(value):
    if isinstance(value, (Canary, EvilKey)):
        return value.token
    return value


def assert_not_freed(tokens):
    early = Canary.freed.intersection(tokens)
    assert not early, f"freed while still referenced: {sorted(early)}"
