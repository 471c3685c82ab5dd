"""Audit recipe objects for the benchmarks and the soak: any objects with the
right attributes serve."""


class Rule:
    def __init__(self, target_field, condition, value, max_threshold=1, reset_on_success=True):
        self.target_field = target_field
        self.condition = condition
        self.level = "B"
        self.min_threshold = 0
        self.max_threshold = max_threshold
        self.reset_on_success = reset_on_success
        self.message = None
        self.value = value


class Definition:
    def __init__(self, inputs, outputs):
        self.input_rules = inputs
        self.output_rules = outputs


class Recipe:
    def __init__(self, definitions):
        self.definitions = definitions
