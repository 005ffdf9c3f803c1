"""The enumeration tables. The three modules are loaded together, so that the
relationships between their classes resolve whichever module is asked for first."""

from varnolith_core.portal_enum.entity_table import choiceset, choiceslot, choiceitem  # noqa: F401
