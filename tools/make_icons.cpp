// Build-time helper: the desktop icons of the program, drawn from the very
// pixels of the logo in its main window, so that the icon a desktop shows and
// the logo in the window never drift apart.
//
//   make_icons SOURCE OUTDIR SIZE...
//   make_icons SOURCE FILE.ico SIZE...
//
// SOURCE is the window's layout source (src/Update_Interface.cpp), which holds
// the logo as the array idata_ZQ (142 x 100 RGB). For every SIZE one square
// RGBA PNG OUTDIR/SIZExSIZE.png is written: the whole logo scaled to the
// icon's width (area average), centred, the rows above and below transparent.
// With a target ending in ".ico", the same squares go into one Windows icon
// file instead (each image stored as PNG, which Windows reads since Vista),
// for the resource of the Windows program.
// The PNG writer needs no library: its pixel data go into stored (not
// compressed) deflate blocks, which every PNG reader accepts.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int LogoWidth = 142;
const int LogoHeight = 100;

bool read_logo(const char* path, std::vector<unsigned char>& rgb, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot read ") + path;
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.find("idata_ZQ[");
    at = at == std::string::npos ? at : text.find('{', at);
    if (at == std::string::npos) {
        error = std::string("no logo array idata_ZQ in ") + path;
        return false;
    }
    rgb.clear();
    const char* p = text.c_str() + at + 1;
    for (;;) {
        while (std::isspace(static_cast<unsigned char>(*p)) || *p == ',')
            p++;
        if (*p == '}' || *p == '\0')
            break;
        char* end = nullptr;
        long v = std::strtol(p, &end, 0);
        if (end == p || v < 0 || v > 255) {
            error = "the logo array holds something other than byte values";
            return false;
        }
        rgb.push_back(static_cast<unsigned char>(v));
        p = end;
    }
    if (rgb.size() != static_cast<size_t>(LogoWidth) * LogoHeight * 3) {
        std::ostringstream s;
        s << "the logo array holds " << rgb.size() << " bytes, not " << LogoWidth << " x "
          << LogoHeight << " x 3";
        error = s.str();
        return false;
    }
    return true;
}

// The logo scaled into a square of `size` pixels, RGBA. Each icon pixel is
// the average of the logo area it covers, weighted by the covered fraction of
// every logo pixel; the alpha channel is the covered fraction of the icon
// pixel itself, so the logo's top and bottom edge stay crisp.
std::vector<unsigned char> scale_logo(const std::vector<unsigned char>& rgb, int size)
{
    std::vector<unsigned char> out(static_cast<size_t>(size) * size * 4, 0);
    const double scale = static_cast<double>(LogoWidth) / size; // logo pixels per icon pixel
    const double top = (size - LogoHeight / scale) / 2;         // first logo row, in icon pixels
    for (int y = 0; y < size; y++) {
        const double sy0 = (y - top) * scale;
        const double sy1 = sy0 + scale;
        for (int x = 0; x < size; x++) {
            const double sx0 = x * scale;
            const double sx1 = sx0 + scale;
            double acc[3] = {0, 0, 0};
            double area = 0;
            for (int ly = static_cast<int>(sy0 < 0 ? 0 : sy0); ly < LogoHeight && ly < sy1; ly++) {
                double hy = (ly + 1 < sy1 ? ly + 1 : sy1) - (ly > sy0 ? ly : sy0);
                if (hy <= 0)
                    continue;
                for (int lx = static_cast<int>(sx0); lx < LogoWidth && lx < sx1; lx++) {
                    double wx = (lx + 1 < sx1 ? lx + 1 : sx1) - (lx > sx0 ? lx : sx0);
                    if (wx <= 0)
                        continue;
                    const unsigned char* px = &rgb[(static_cast<size_t>(ly) * LogoWidth + lx) * 3];
                    for (int c = 0; c < 3; c++)
                        acc[c] += px[c] * wx * hy;
                    area += wx * hy;
                }
            }
            unsigned char* o = &out[(static_cast<size_t>(y) * size + x) * 4];
            if (area <= 0)
                continue; // fully transparent
            for (int c = 0; c < 3; c++)
                o[c] = static_cast<unsigned char>(acc[c] / area + 0.5);
            o[3] = static_cast<unsigned char>(255 * area / (scale * scale) + 0.5);
        }
    }
    return out;
}

uint32_t crc32(const unsigned char* data, size_t n, uint32_t crc = 0)
{
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void put32(std::vector<unsigned char>& v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<unsigned char>(x >> s));
}

void chunk(std::vector<unsigned char>& png, const char* type,
           const std::vector<unsigned char>& data)
{
    put32(png, static_cast<uint32_t>(data.size()));
    std::vector<unsigned char> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put32(png, crc32(body.data(), body.size()));
}

std::vector<unsigned char> png_rgba(const std::vector<unsigned char>& rgba, int w, int h)
{
    // Every row starts with filter type 0 (none).
    std::vector<unsigned char> raw;
    for (int y = 0; y < h; y++) {
        raw.push_back(0);
        const unsigned char* row = &rgba[static_cast<size_t>(y) * w * 4];
        raw.insert(raw.end(), row, row + static_cast<size_t>(w) * 4);
    }
    // zlib stream of stored blocks, then the Adler-32 of the raw data.
    std::vector<unsigned char> z = {0x78, 0x01};
    size_t at = 0;
    do {
        size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<unsigned char>(n));
        z.push_back(static_cast<unsigned char>(n >> 8));
        z.push_back(static_cast<unsigned char>(~n));
        z.push_back(static_cast<unsigned char>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(at),
                 raw.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < raw.size());
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);

    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> ihdr;
    put32(ihdr, static_cast<uint32_t>(w));
    put32(ihdr, static_cast<uint32_t>(h));
    ihdr.insert(ihdr.end(),
                {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, no filter choice, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

void put16le(std::vector<unsigned char>& v, uint32_t x)
{
    v.push_back(static_cast<unsigned char>(x));
    v.push_back(static_cast<unsigned char>(x >> 8));
}

void put32le(std::vector<unsigned char>& v, uint32_t x)
{
    put16le(v, x & 0xFFFF);
    put16le(v, x >> 16);
}

// An icon file: its header, one directory entry per image, then the images.
std::vector<unsigned char> ico_file(const std::vector<int>& sizes,
                                    const std::vector<std::vector<unsigned char>>& pngs)
{
    std::vector<unsigned char> ico;
    put16le(ico, 0); // reserved
    put16le(ico, 1); // icon
    put16le(ico, static_cast<uint32_t>(sizes.size()));
    uint32_t offset = static_cast<uint32_t>(6 + 16 * sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
        const unsigned char side = static_cast<unsigned char>(sizes[i] >= 256 ? 0 : sizes[i]);
        ico.push_back(side); // width, height (0 means 256)
        ico.push_back(side);
        ico.push_back(0); // no palette
        ico.push_back(0);
        put16le(ico, 1);  // planes
        put16le(ico, 32); // bits per pixel
        put32le(ico, static_cast<uint32_t>(pngs[i].size()));
        put32le(ico, offset);
        offset += static_cast<uint32_t>(pngs[i].size());
    }
    for (const std::vector<unsigned char>& png : pngs)
        ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

bool write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    bool written = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr && std::fclose(f) != 0)
        written = false;
    if (!written)
        std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
    return written;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_icons SOURCE OUTDIR|FILE.ico SIZE...\n");
        return 2;
    }
    std::vector<unsigned char> rgb;
    std::string error;
    if (!read_logo(argv[1], rgb, error)) {
        std::fprintf(stderr, "make_icons: %s\n", error.c_str());
        return 1;
    }
    const std::string target = argv[2];
    const bool ico = target.size() > 4 && target.compare(target.size() - 4, 4, ".ico") == 0;
    std::vector<int> sizes;
    std::vector<std::vector<unsigned char>> pngs;
    for (int i = 3; i < argc; i++) {
        char* end = nullptr;
        long size = std::strtol(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0' || size < 1 || size > (ico ? 256 : 1024)) {
            std::fprintf(stderr, "make_icons: not an icon size: %s\n", argv[i]);
            return 2;
        }
        const int n = static_cast<int>(size);
        std::vector<unsigned char> png = png_rgba(scale_logo(rgb, n), n, n);
        if (ico) {
            sizes.push_back(n);
            pngs.push_back(png);
        } else if (!write_file(target + "/" + argv[i] + "x" + argv[i] + ".png", png)) {
            return 1;
        }
    }
    if (ico && !write_file(target, ico_file(sizes, pngs)))
        return 1;
    return 0;
}
