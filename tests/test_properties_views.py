"""Random operations on a TrackedDict whose keys and values misbehave: keys
whose hash and comparison change the dictionary in the middle of an
operation, values whose destructor does, and `update` arguments that change
under the walk. Checked against a plain model of the dictionary and of what
the transaction recorded."""

import hypothesis.strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from proptools import Canary, assert_not_freed, machine_settings, new_token, token_of
from quarl_core import TrackedDict, TrackedList, Transaction
from views_support import logged

JUNK = "junk"


class Meddler:
    """A key that hashes like the text it names and, when armed, stores the
    junk entry in `home` whenever it is hashed or compared (the same entry
    every time, so the outcome does not depend on how often that happens)."""

    def __init__(self, name, home):
        self.name, self.home, self.armed = name, home, False

    def __repr__(self):
        return f"Meddler({self.name!r})"

    def _meddle(self):
        if self.armed:
            dict.__setitem__(self.home, JUNK, "j")

    def __hash__(self):
        self._meddle()
        return hash(self.name)

    def __eq__(self, other):
        self._meddle()
        return self is other

    def __str__(self):
        return self.name


class Spiteful:
    """A value whose destructor stores the junk entry in `home`."""

    def __init__(self, token, home):
        self.token, self.home = token, home

    def __del__(self):
        dict.__setitem__(self.home, JUNK, "j")


class ViewsModel(RuleBasedStateMachine):
    @initialize()
    def build(self):
        self.tx = Transaction()
        self.data = {}
        self.view = TrackedDict(self.data, self.tx, "settings")
        self.model = {}  # key (text or Meddler) -> token or plain value
        self.entries = 0  # what the transaction logged, counted
        self.meddlers = {}
        # Every value assigned is held by its log entry as well, so a
        # spiteful value dies only when a rollback empties the log.
        self.spiteful = set()

    def key(self, data):
        if data.draw(st.booleans(), label="meddling key"):
            name = data.draw(st.sampled_from(["m0", "m1"]), label="meddler")
            meddler = self.meddlers.get(name)
            if meddler is None:
                meddler = self.meddlers[name] = Meddler(name, self.data)
            return meddler
        return data.draw(st.sampled_from(["a", "b", "c", 5]), label="key")

    def value(self, data):
        kind = data.draw(st.sampled_from(["int", "canary", "spiteful", "list"]), label="value")
        if kind == "int":
            real = data.draw(st.integers(0, 3), label="int")
            return real, real
        if kind == "canary":
            real = Canary(new_token())
            return real, real.token
        if kind == "spiteful":
            real = Spiteful(new_token(), self.data)
            return real, ("spiteful", real.token)
        real = [Canary(new_token())]
        return real, ("list", real[0].token)

    def note(self, value):
        if isinstance(value, tuple) and value[0] == "spiteful":
            self.spiteful.add(value[1])

    def armed(self, on):
        for meddler in self.meddlers.values():
            meddler.armed = on

    def replaced(self, key):
        """The model's side of dropping the value under `key`: nothing yet."""

    @rule(data=st.data())
    def assign(self, data):
        key = self.key(data)
        real, value = self.value(data)
        self.note(value)
        self.armed(True)
        self.view[key] = real
        self.armed(False)
        del real
        if isinstance(key, Meddler):
            self.model[JUNK] = "j"
        self.replaced(key)
        self.model[key] = value
        self.entries += 1

    @rule(data=st.data())
    def delete(self, data):
        key = self.key(data)
        present = key in self.model
        self.armed(True)
        try:
            del self.view[key]
        except KeyError as error:
            assert not present and error.args == (str(key),)
        else:
            assert present
            self.entries += 1
        finally:
            self.armed(False)
        if isinstance(key, Meddler):
            self.model[JUNK] = "j"
        if present:
            self.replaced(key)
            self.model.pop(key)

    @rule(data=st.data())
    def read(self, data):
        key = self.key(data)
        self.armed(True)
        try:
            got = self.view[key]
        except KeyError:
            got = KeyError
        finally:
            self.armed(False)
        if isinstance(key, Meddler):
            self.model[JUNK] = "j"
        expected = self.model.get(key, KeyError)
        if expected is KeyError:
            assert got is KeyError
        elif isinstance(expected, tuple) and expected[0] == "list":
            # A nested list is replaced by its shadow and handed out as a view.
            assert type(got) is TrackedList and [token_of(v) for v in got] == [expected[1]]
        elif isinstance(expected, tuple):
            assert got.token == expected[1]
        else:
            assert token_of(got) == expected

    @rule(data=st.data(), size=st.integers(1, 3), grows=st.booleans())
    def update(self, data, size, grows):
        other = {}
        pairs = []
        for _ in range(size):
            key = self.key(data)
            if key in other:
                continue  # a value dropped here would die before the walk
            real, value = self.value(data)
            other[key] = real
            pairs.append((key, value))
            self.note(value)
        # A key that changes `other` during the walk ends it after its own pair.
        spoiler = None
        if grows:
            spoiler = Meddler("spoiler", other)
            other.pop(spoiler, None)
            dict.__setitem__(other, spoiler, 0)
            pairs.append((spoiler, 0))
        del real
        self.armed(True)
        if spoiler is not None:
            spoiler.armed = True
        try:
            self.view.update(other)
            failure = None
        except BaseException as error:  # noqa: BLE001 - the internal failure is no Exception
            # Not the exception itself: its traceback holds this frame, and
            # with it `other` and its values, until a collection comes by.
            failure = (type(error).__name__, error.args)
        finally:
            self.armed(False)
            if spoiler is not None:
                # It stays in the data as a key: through `other` it would
                # keep the values of this call alive past a rollback.
                spoiler.armed, spoiler.home = False, None
        for key, value in pairs:
            if isinstance(key, Meddler) and key is not spoiler:
                self.model[JUNK] = "j"
            self.replaced(key)
            self.model[key] = value
            self.entries += 1
            if key is spoiler:
                assert failure == ("InternalFailure", ("dictionary changed size during iteration",))
                return
        assert failure is None, failure
        del other

    @rule()
    def rollback(self):
        # Entries of a view carry no target: nothing of the data is undone,
        # but the values only the log still held die now.
        self.tx.rollback()
        self.entries = 0
        held = {v[1] for v in self.model.values() if isinstance(v, tuple) and v[0] == "spiteful"}
        if self.spiteful - held:
            self.model[JUNK] = "j"
        self.spiteful &= held

    @invariant()
    def data_is_what_the_model_says(self):
        def shown(value):
            if isinstance(value, Spiteful):
                return ("spiteful", value.token)
            if isinstance(value, list):
                return ("list", token_of(value[0]))
            return token_of(value)

        assert {k: shown(v) for k, v in dict.items(self.data)} == self.model

    @invariant()
    def every_change_was_recorded(self):
        # Each entry holds a value or an old value; a count of referents
        # beyond the cache tells how many entries there are at least.
        assert len(logged(self.tx)) >= self.entries

    @invariant()
    def nothing_reachable_was_freed(self):
        tokens = set()
        for value in self.model.values():
            if isinstance(value, tuple):
                tokens.add(value[1])
            elif isinstance(value, int):
                tokens.add(value)
        assert_not_freed(tokens)


ViewsModel.TestCase.settings = machine_settings(80, steps=25)
TestViewsModel = ViewsModel.TestCase
