/*
 * Writes a QImage to a device or a C stream in the format given by a code, which FormatCodeOf
 * derives from a short name. TGA is encoded here by hand, and the other formats go through
 * QImageWriter. The stream overload wraps its file in a QFile and calls the device overload, so
 * both share the same result codes.
 */
#include "TesRender/ImageFile.h"

#include <QFile>
#include <QImageWriter>

#include "TesRender/Tessaril.h"

namespace tessaril {
namespace {

constexpr int kJpegQuality = 90;

const char* QtFormatName(int code) {
    switch (code) {
        case kFormatBmp:
            return "bmp";
        case kFormatTif:
            return "tiff";
        case kFormatJpg:
            return "jpeg";
        case kFormatPng:
            return "png";
        // Includes TGA, which WriteImage handles before it asks for a Qt name.
        default:
            return nullptr;
    }
}

}  // namespace

int FormatCodeOf(const QString& text) {
    static const struct {
        const char* text;
        int code;
    } kTable[] = {{"bmp", kFormatBmp},
                  {"tif", kFormatTif},
                  {"jpg", kFormatJpg},
                  {"tga", kFormatTga},
                  {"png", kFormatPng}};
    // The match is exact and case-sensitive: "jpg" is found, while "JPG" and "jpeg" give
    // kFormatNone.
    for (const auto& row : kTable)
        if (text == QLatin1String(row.text)) return row.code;
    return kFormatNone;
}

bool WriteTga(const QImage& source, QIODevice* device) {
    // RGB32 gives one QRgb per pixel, which the cast of the scan line below depends on.
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    // The header has 16 bits for each dimension, so 65535 is the largest that fits.
    if (image.width() > 0xFFFF || image.height() > 0xFFFF) return false;
    unsigned char header[18] = {};
    header[2] = 2;  // uncompressed true-colour
    // Low byte first: a width of 1000 (0x03E8) is stored as E8 03.
    header[12] = image.width() & 0xFF;
    header[13] = (image.width() >> 8) & 0xFF;
    header[14] = image.height() & 0xFF;
    header[15] = (image.height() >> 8) & 0xFF;
    header[16] = 24;    // bits per pixel
    header[17] = 0x20;  // rows stored top to bottom
    if (device->write(reinterpret_cast<const char*>(header), sizeof header) != sizeof header)
        return false;
    // Three bytes per pixel without padding, so a row of 5 pixels takes 15 bytes. The buffer is
    // reused for each row.
    QByteArray row(image.width() * 3, '\0');
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* px = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // TGA stores true-colour pixels as blue, green, red.
            row[3 * x] = static_cast<char>(qBlue(px[x]));
            row[3 * x + 1] = static_cast<char>(qGreen(px[x]));
            row[3 * x + 2] = static_cast<char>(qRed(px[x]));
        }
        if (device->write(row) != row.size()) return false;
    }
    // TGA 2.0 footer (no extension or developer area), so strict readers accept the file.
    static const char kFooter[26] = {0,   0,   0,   0,   0,   0,   0,   0,   'T',
                                     'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O', 'N',
                                     '-', 'X', 'F', 'I', 'L', 'E', '.', 0};
    return device->write(kFooter, sizeof kFooter) == sizeof kFooter;
}

unsigned WriteImage(const QImage& image, int code, QIODevice* device) {
    if (code == kFormatTga) return WriteTga(image, device) ? kTesOk : kTesWriteFailed;
    const char* name = QtFormatName(code);
    if (!name) return kTesBadOutputFormat;
    QImageWriter writer(device, name);
    // Fails when Qt has no plugin for the format or the device cannot be written, so it is checked
    // before any image data goes out.
    if (!writer.canWrite()) {
        tes_diagnostic(kDiagFailure, QStringLiteral("No image writer for '%1': %2")
                                         .arg(QLatin1String(name), writer.errorString()));
        return kTesBadOutputFormat;
    }
    if (code == kFormatJpg) writer.setQuality(kJpegQuality);
    if (!writer.write(image)) {
        tes_diagnostic(kDiagFailure, QStringLiteral("Writing the %1 image failed: %2")
                                         .arg(QLatin1String(name), writer.errorString()));
        return kTesWriteFailed;
    }
    return kTesOk;
}

unsigned WriteImage(const QImage& image, int code, std::FILE* file) {
    if (!file) return kTesWriteFailed;
    QFile out;
    // DontCloseHandle leaves the stream open, because it still belongs to the caller.
    if (!out.open(file, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) return kTesWriteFailed;
    const unsigned result = WriteImage(image, code, &out);
    out.flush();
    out.close();
    // Data may still sit in the stream's buffer, so a full disk can show up only at this flush. An
    // earlier failure keeps its own code.
    if (result == kTesOk && std::fflush(file) != 0) return kTesWriteFailed;
    return result;
}

}  // namespace tessaril
