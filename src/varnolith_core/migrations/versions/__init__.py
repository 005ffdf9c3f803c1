"""The framework's revisions of the tables of "Auth" (branch "varnolith_core")."""
