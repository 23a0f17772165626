/*
 * Pins down the content type that detectContentType gives for a byte string, using one table of
 * inputs and expected types. Signature rows sit beside near misses, such as a tag cut off before
 * its closing byte, so a match that is too loose fails as well as a missing one. Rows are
 * independent of each other, and a new format needs only a new row.
 */
#include "http/server/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

using pf::http::server::detectContentType;
using namespace std::string_literals;

TEST(DetectContentType, Table) {
    struct Case {
        // A literal holding NUL bytes needs the s suffix: without it the string is built from a
        // char pointer and ends at the first NUL, so the icon row would become empty input.
        std::string data;
        const char* type;
    };
    // text512 has its control byte at index 512, the 513th byte, while binary511 has it at index
    // 511, the 512th, so the two rows straddle the limit.
    std::string eot(36, '\0'), text512(513, 'a'), binary511(512, 'a');
    eot[34] = 'L';
    eot[35] = 'P';
    text512[512] = '\x01';
    binary511[511] = '\x01';
    // Some literals are split because a hex escape takes in every hex digit after it: "\x18"
    // joined to "ftyp" would read as \x18f. The MP4 box sizes match their data: 0x18 is 24 bytes,
    // 16 up to the compatible brands and 8 for two of them.
    const Case cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"hello world\n", "text/plain; charset=utf-8"},
        {"connection failed: x\n", "text/plain; charset=utf-8"},
        {"\x01\x02binary", "application/octet-stream"},
        {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"<HtMl><body>", "text/html; charset=utf-8"},
        {"<p>para", "text/html; charset=utf-8"},
        {"<pre>not a p tag", "text/plain; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"<html", "text/plain; charset=utf-8"},  // a tag needs its terminating byte
        {" <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
        {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"BMxxxx", "image/bmp"},
        {"GIF89a...", "image/gif"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"\x89PNG\r\n\x1A\n....", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"FORM\x00\x00\x00\x00"
         "AIFF"s,
         "audio/aiff"},
        {"ID3\x03", "audio/mpeg"},
        {"OggS\x00\x02"s, "application/ogg"},
        {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
        {"RIFF\x00\x00\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00"
         "isommp42"s,
         "video/mp4"},
        {"\x00\x00\x00\x18"
         "ftypisom\x00\x00\x00\x00"
         "mp41iso2"s,
         "video/mp4"},
        {"\x00\x00\x00\x14"
         "ftypqt  \x00\x00\x00\x00"
         "qt  "s,
         "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        {eot, "application/vnd.ms-fontobject"},
        {"\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
        {"OTTO\x00\x0A"s, "font/otf"},
        {"ttcf\x00\x01"s, "font/collection"},
        {"wOFF\x00\x01"s, "font/woff"},
        {"wOF2\x00\x01"s, "font/woff2"},
        {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"PK\x03\x04\x14\x00"s, "application/zip"},
        {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00\xCF"s, "application/x-rar-compressed"},
        {"\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        // Only the first 512 bytes count.
        {text512, "text/plain; charset=utf-8"},
        {binary511, "application/octet-stream"},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports every failing row, identified by
    // its input.
    for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.type) << c.data;
}
