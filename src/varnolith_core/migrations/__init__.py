"""Alembic's script folder of every data source: env.py, the template of a new
revision, and under versions/ the framework's own revisions of the tables of "Auth"."""
