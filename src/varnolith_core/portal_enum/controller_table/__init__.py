"""The routes of the enumeration tables: one router per table, built when its module is imported."""
