"""The exceptions of the ryk package.

What to catch:

- ``ValueError``: a rejected argument (precision, pipeline, context, region,
  an output type that cannot hold the decoded values).
- ``FileNotFoundError`` (as ``ryk.MissingInputError``): an input file or
  raster that does not exist.
- ``ryk.CorruptFileError``: a ``.ryk`` file or buffer that is damaged,
  truncated or not a ``.ryk`` at all.
- ``ryk.RykError``: every other failure of the library (GDAL cannot open or
  read a raster, an output cannot be written); the base of the two above.

``RykError`` is a ``RuntimeError``, so ``except RuntimeError`` still catches
every failure that is not a ``ValueError``. Messages are the library's own.
"""

from __future__ import annotations


class RykError(RuntimeError):
    """A failure of the ryk library: I/O, GDAL, corrupt files, worker errors."""


class CorruptFileError(RykError):
    """The .ryk content is damaged, truncated or not .ryk at all ("Corrupt RYK: ...",
    "Invalid RYK magic signature", "Invalid RYK file: No index offset")."""


class MissingInputError(RykError, FileNotFoundError):
    """An input path does not exist. Also a FileNotFoundError (errno ENOENT)."""
