// Output formats of the renderer and the writers behind them.
//
// Codes 1..5 are BMP, TIFF, JPEG, TGA and PNG. TGA is written here (uncompressed 24-bit, TGA 2.0
// footer, top-left origin); the others go through Qt's image writers. Stateless and thread-safe.
#pragma once

#include <QIODevice>
#include <QImage>
#include <QString>
#include <cstdio>

namespace tessaril {

enum ImageFormatCode : int {
    kFormatNone = 0,
    kFormatBmp = 1,
    kFormatTif = 2,
    kFormatJpg = 3,
    kFormatTga = 4,
    kFormatPng = 5,
};

// The code of a render target's format text ("bmp", "tif", "jpg", "tga", "png": exact,
// lower case), or kFormatNone.
int FormatCodeOf(const QString& formatText);

// Writes image in the given format to an open device. Returns 0, kTesBadOutputFormat for
// an unknown code or a format this machine cannot write, kTesWriteFailed on an I/O error.
unsigned WriteImage(const QImage& image, int formatCode, QIODevice* device);
// Same, to a file opened by the caller for writing; the file stays open and is flushed.
unsigned WriteImage(const QImage& image, int formatCode, std::FILE* file);

// The TGA writer on its own.
bool WriteTga(const QImage& image, QIODevice* device);

}  // namespace tessaril
