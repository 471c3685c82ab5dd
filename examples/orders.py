"""A small shop run by quarl_core: processes with contracts take orders from a
queue, an audit recipe refuses a bad input and a bad output, a workflow with
an "if" and a "while" drives the day, the contract refuses a write outside it,
a failing process is rolled back, and a state machine says which processes to
run when the shop opens and closes.

It needs the framework package `quarl` on the import path: `make example`
puts the stand-in from support/ there (PYTHONPATH=support)."""

from quarl import process
from quarl.audit import AuditBlockError
from quarl.contracts import ContractViolationError
from quarl_core import Engine, StateMachine


class Shop:
    def __init__(self):
        self.mode = "closed"
        self.pending = [
            {"id": 1, "item": "apple", "qty": 3},
            {"id": 2, "item": "pear", "qty": 1},
            {"id": 3, "item": "apple", "qty": 2},
        ]
        self.inventory = {"apple": 10, "pear": 4}
        self.prices = {"apple": 2, "pear": 5}
        self.shipped = []
        self.revenue = 0
        self.log = []


class OutOfStock(Exception):
    pass


@process(outputs=["mode", "log"])
def open_shop(shop):
    shop.mode = "open"
    shop.log.append("opened")


@process(inputs=["prices"], outputs=["pending", "inventory", "shipped", "revenue"], errors=["OutOfStock"])
def take_order(shop):
    order = shop.pending.pop(0)
    stock = shop.inventory[order["item"]]
    if stock < order["qty"]:
        raise OutOfStock(f"order {order['id']}: only {stock} {order['item']} left")
    shop.inventory[order["item"]] = stock - order["qty"]
    shop.shipped.append(order["id"])
    shop.revenue += order["qty"] * shop.prices[order["item"]]


@process(inputs=["revenue"], outputs=["log"])
def good_day(shop):
    shop.log.append(f"good day: revenue {shop.revenue}")


@process(inputs=["revenue"], outputs=["log"])
def slow_day(shop):
    shop.log.append(f"slow day: revenue {shop.revenue}")


@process(outputs=["revenue"])
def typo_in_prices(shop):
    shop.revenue = shop.revenue * 100  # the output audit catches this


@process(inputs=["revenue"], outputs=["log"])
def skim_revenue(shop):
    shop.log.append("skimmed")
    shop.revenue = 0  # revenue is only an input here: the guard refuses the write


@process(outputs=["inventory", "revenue"])
def broken_restock(shop):
    shop.inventory["pear"] = 99
    shop.revenue = -1
    raise ValueError("supplier feed went away")


@process(outputs=["mode", "log"])
def close_shop(shop):
    shop.mode = "closed"
    shop.log.append("closed")


class Rule:
    def __init__(self, target_field, condition, value, message=None):
        self.target_field = target_field
        self.condition = condition
        self.value = value
        self.level = "B"
        self.min_threshold = 0
        self.max_threshold = 1
        self.reset_on_success = True
        self.message = message


class Rules:
    def __init__(self, input_rules=(), output_rules=()):
        self.input_rules = list(input_rules)
        self.output_rules = list(output_rules)


class Recipe:
    definitions = {
        # A bad input: orders may only be taken while the shop is open.
        "take_order": Rules(input_rules=[Rule("mode", "eq", "open", "the shop is not open")]),
        # A bad output: revenue beyond any plausible day is refused.
        "typo_in_prices": Rules(output_rules=[Rule("revenue", "max", 1000, "revenue out of range")]),
    }


DAY = [
    {"flux": "while", "condition": "len(ctx.pending) > 0", "do": ["take_order"]},
    {"flux": "if", "condition": "ctx.revenue >= 10", "then": ["good_day"], "else": ["slow_day"]},
]

LIFECYCLE = {
    "CLOSED": {"events": {"open": "OPEN"}, "entry": ["close_shop"]},
    "OPEN": {"events": {"close": "CLOSED"}, "entry": ["open_shop"]},
}


def main():
    shop = Shop()
    engine = Engine(shop, audit_recipe=Recipe())
    for func in (open_shop, take_order, good_day, slow_day, typo_in_prices, skim_revenue, broken_restock, close_shop):
        engine.register_process(func.__name__, func)
    machine = StateMachine(LIFECYCLE, start_state="CLOSED")

    try:
        engine.execute_process("take_order")
    except AuditBlockError as exc:
        print(f"input audit refused take_order before opening: {exc}")

    for name in machine.trigger("open"):
        engine.execute_process(name)
    print(f"state machine moved to {machine.current_state}; shop mode is {shop.mode!r}")

    engine.execute_workflow(DAY)
    print(f"after the day: shipped {shop.shipped}, revenue {shop.revenue}, stock {shop.inventory}")

    try:
        engine.execute_process("typo_in_prices")
    except AuditBlockError as exc:
        print(f"output audit refused typo_in_prices: {exc}; revenue is still {shop.revenue}")

    try:
        engine.execute_process("skim_revenue")
    except PermissionError as exc:
        print(f"contract refused skim_revenue: {exc}; revenue is still {shop.revenue}, log {shop.log}")

    shop.pending.append({"id": 4, "item": "pear", "qty": 9})
    try:
        engine.execute_process("take_order")
    except OutOfStock as exc:
        print(f"declared error passed through: {exc}; order 4 is still pending: {shop.pending}")

    try:
        engine.execute_process("broken_restock")
    except ContractViolationError as exc:
        print(f"undeclared error converted: {exc}")
    print(f"rolled back: stock {shop.inventory}, revenue {shop.revenue}")

    for name in machine.trigger("close"):
        engine.execute_process(name)
    print(f"state machine moved to {machine.current_state}; log: {shop.log}")


if __name__ == "__main__":
    main()
