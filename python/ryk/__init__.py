"""zivizu Python bindings: terrain compression (.ryk format). File-level API: encode/decode/analyze/info/verify."""

# The package re-exports the extension module ryk._ryk (its type stubs are
# _ryk.pyi beside it) and the exceptions of ryk._errors, whose docstring says
# what a caller should catch. Paths may be str or any os.PathLike; in-memory
# rasters go through encode_array and decode_array. The one-page pictures of an
# analysis (AnalysisReport.plot) are drawn by ryk.report, with the plot extra.

from . import _ryk
from ._errors import CorruptFileError as CorruptFileError
from ._errors import MissingInputError as MissingInputError
from ._errors import RykError as RykError
from ._ryk import AnalysisReport as AnalysisReport
from ._ryk import BlockSummary as BlockSummary
from ._ryk import Dataset as Dataset
from ._ryk import DecodeResult as DecodeResult
from ._ryk import DigitPlaneEntropy as DigitPlaneEntropy
from ._ryk import EncodeResult as EncodeResult
from ._ryk import EntropyBudget as EntropyBudget
from ._ryk import FileInfo as FileInfo
from ._ryk import GeoTransform as GeoTransform
from ._ryk import PrecisionEstimate as PrecisionEstimate
from ._ryk import PredictorPerformance as PredictorPerformance
from ._ryk import QuantizedStats as QuantizedStats
from ._ryk import RawElevationStats as RawElevationStats
from ._ryk import VerifyResult as VerifyResult
from ._ryk import add_overviews as add_overviews
from ._ryk import analyze as analyze
from ._ryk import blocks as blocks
from ._ryk import decode as decode
from ._ryk import decode_array as decode_array
from ._ryk import default_context as default_context
from ._ryk import encode as encode
from ._ryk import encode_array as encode_array
from ._ryk import info as info
from ._ryk import open as open  # noqa: A004 - ryk.open, as rasterio.open
from ._ryk import read as read
from ._ryk import read_quantized as read_quantized
from ._ryk import verify as verify
from ._ryk import version as version

__version__: str = version()

# The pieces of a distributed encode (ryk.dask): private, and not in the stubs.
_encode_stripes = getattr(_ryk, "_encode_stripes")
_StripeWriter = getattr(_ryk, "_StripeWriter")

#: The names of the context models and of the pipelines, in id order (the
#: numbers a file's header stores); ``default_context`` names the one that
#: ``ryk encode``, the GDAL driver, ``ryk.dask`` and the Zarr codecs write.
CONTEXT_MODELS: tuple[str, ...] = tuple(_ryk.model_names()[0])
PIPELINES: tuple[str, ...] = tuple(_ryk.model_names()[1])
#: The compact model's tunes: "balanced" (the default), "small", "fast".
TUNES: tuple[str, ...] = tuple(_ryk.model_names()[2])

__all__ = [
    "CONTEXT_MODELS", "PIPELINES", "TUNES", "AnalysisReport", "BlockSummary", "CorruptFileError", "Dataset", "DecodeResult", "DigitPlaneEntropy",
    "EncodeResult", "EntropyBudget", "FileInfo", "GeoTransform", "MissingInputError", "PrecisionEstimate",
    "PredictorPerformance", "QuantizedStats", "RawElevationStats", "RykError", "VerifyResult", "__version__",
    "add_overviews", "analyze", "blocks", "decode", "decode_array", "default_context", "encode", "encode_array", "info", "open", "read",
    "read_quantized", "verify", "version",
]
