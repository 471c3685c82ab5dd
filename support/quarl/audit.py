class AuditBlockError(Exception):
    """An audit rule of level B reached its threshold."""


class AuditInterlockError(Exception):
    """An audit rule of level S or A reached its threshold."""
