# Writes the SHA-256 digest of the built core into a header; the file is
# only rewritten when the digest changes, so an unchanged core rebuilds nothing.
file(SHA256 "${CORE}" digest)
file(CONFIGURE OUTPUT "${OUT}" CONTENT
"// Generated from the built KravCore; do not edit.
#pragma once
namespace krav::helper {
inline constexpr char kBuiltCoreDigest[] = \"${digest}\";
}
" @ONLY)
