"""The library's version, the one export outside the families."""

from schema import Export

EXPORTS = [
    Export("velkara_Version", "static_text", (), "VELKARA_VERSION_STRING",
           "The library's version as \"major.minor.patch\"; a static string, never freed.",
           headers=("bindings/version_config.h",)),
]
