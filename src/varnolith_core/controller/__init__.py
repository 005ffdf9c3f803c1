"""Generic table controllers: the routes of a table declared from its models."""
