// Fax pages for the fax tests and peers: a page of known rows written as a TIFF file of the
// kind spandsp's fax engines send (1728 pixels wide, T.4, standard resolution), and a
// received file read back row by row for comparison.
#ifndef VEXA_SIM_DSP_DSP_FAX_PAGE_H
#define VEXA_SIM_DSP_DSP_FAX_PAGE_H

#include <cstdint>
#include <string>
#include <vector>

constexpr int DSP_FAX_WIDTH = 1728;

typedef std::vector<std::vector<uint8_t>> DspFaxRows; // 1 = black, the first pixel in bit 7

// A test page of `rows` rows: stripes and a diagonal, so that lost or moved rows show.
DspFaxRows dsp_fax_test_page(int rows);
bool dsp_fax_write_page(const std::string& path, const DspFaxRows& rows);
// The first page of a file; empty when it cannot be read or is not 1728 pixels wide.
DspFaxRows dsp_fax_read_page(const std::string& path);

#endif
