"""Alembic's script folder of every data source: env.py, the template of a new
revision, and under versions/ the framework's own revisions of the tables of "Auth".

Alembic loads these files by their paths; as a package it holds no modules to
import, so that a scan of the package's modules (the routes' discovery at every
start) passes them by, and a deployment without Alembic starts as before.
"""

__path__ = []
