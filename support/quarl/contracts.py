class ContractViolationError(Exception):
    """A process broke its contract."""
