/*
 * Draws a test page and stores or loads single pages as TIFF files. Between them a page is a list
 * of rows of packed pixels, with a set bit for black and the leftmost pixel in the top bit of its
 * byte. Reading gives an empty page for a file that cannot be used.
 */
#include "sim/dsp/dsp_fax_page.h"

#include <tiffio.h>

DspFaxRows dsp_fax_test_page(int rows)
{
    DspFaxRows page;
    for (int r = 0; r < rows; r++) {
        std::vector<uint8_t> row(DSP_FAX_WIDTH / 8, 0);
        // Every second band of 20 rows has a bar from pixel 100 to 399. Pixel 100 is byte 12, mask
        // 0x08.
        if ((r / 20) % 2)
            for (int x = 100; x < 400; x++)
                row[(size_t)x / 8] |= (uint8_t)(0x80 >> (x % 8));
        // A 24-pixel mark moves 6 pixels right per row and is clipped at the edge: row 25 has it
        // at 150 to 173.
        int from = (r * 6) % DSP_FAX_WIDTH;
        for (int x = from; x < from + 24 && x < DSP_FAX_WIDTH; x++)
            row[(size_t)x / 8] |= (uint8_t)(0x80 >> (x % 8));
        page.push_back(row);
    }
    return page;
}

bool dsp_fax_write_page(const std::string& path, const DspFaxRows& rows)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, DSP_FAX_WIDTH);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, (uint32_t)rows.size());
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITT_T4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 98.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, (uint32_t)rows.size());
    TIFFSetField(t, TIFFTAG_PAGENUMBER, 0, 1);
    bool ok = true;
    for (size_t r = 0; r < rows.size() && ok; r++) {
        std::vector<uint8_t> row = rows[r]; // libtiff may encode in place
        // Short rows are filled up with white and long ones cut, so the encoder gets exactly one
        // line.
        row.resize(DSP_FAX_WIDTH / 8, 0);
        ok = TIFFWriteScanline(t, row.data(), (uint32_t)r, 0) >= 0;
    }
    ok = ok && TIFFWriteDirectory(t);
    TIFFClose(t);
    return ok;
}

DspFaxRows dsp_fax_read_page(const std::string& path)
{
    DspFaxRows rows;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return rows;
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    tmsize_t line = TIFFScanlineSize(t);
    // The line size matches only at one bit per pixel, so a grey page of the same width is
    // refused.
    if (w == (uint32_t)DSP_FAX_WIDTH && line == DSP_FAX_WIDTH / 8) {
        for (uint32_t r = 0; r < h; r++) {
            std::vector<uint8_t> row((size_t)line);
            if (TIFFReadScanline(t, row.data(), r, 0) < 0) {
                // A bad row discards those already read, so no partial page is returned.
                rows.clear();
                break;
            }
            rows.push_back(row);
        }
    }
    TIFFClose(t);
    return rows;
}
