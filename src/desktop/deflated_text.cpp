/*
 * Compresses a whole text in one pass through a GLib zlib converter at level 1, growing the output
 * buffer whenever it runs short.
 */
#include "desktop/deflated_text.hpp"

#include <gio/gio.h>

#include "desktop/gobject_ref.hpp"

namespace kestrin::desktop {

std::optional<std::string> deflated_text(std::string_view text) {
    GObjectRef<GZlibCompressor> compressor(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 1));
    if (!compressor) return std::nullopt;
    std::string out;
    // Starts at an eighth of the input plus 4096 bytes (80 MB gives 10 MB plus 4096) and keeps at
    // least 4096 bytes free before each call.
    out.resize(text.size() / 8 + 4096);
    std::size_t in_at = 0, out_at = 0;
    for (;;) {
        if (out.size() - out_at < 4096) out.resize(out.size() * 2);
        gsize read = 0, written = 0;
        GError* error = nullptr;
        const GConverterResult r = g_converter_convert(
            G_CONVERTER(compressor.get()), text.data() + in_at, text.size() - in_at, out.data() + out_at,
            out.size() - out_at, G_CONVERTER_INPUT_AT_END, &read, &written, &error);
        in_at += read;
        out_at += written;
        if (r == G_CONVERTER_FINISHED) break;
        if (r == G_CONVERTER_ERROR) {
            // Only a full output buffer is worth another round; it is grown above.
            const bool more_room = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
            g_error_free(error);
            if (!more_room) return std::nullopt;
            out.resize(out.size() * 2);
        }
    }
    // Trims the spare room, so the result holds exactly the compressed bytes.
    out.resize(out_at);
    return out;
}

}  // namespace kestrin::desktop
