/*
 * Feeds short byte strings to has_media_signature and compares the answer with a table: image and
 * video headers must be accepted, while audio, documents, programs and cut-off headers must be
 * refused.
 */
#include "platform/media_signature.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrova::platform {
namespace {

const std::string JPEG("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);
// The explicit length keeps the NUL bytes, which would end a plain C string at once. The literal
// is split after \x18 because the f of ftyp is a hex digit and would join the escape.
const std::string HEIC("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
const std::string MOV("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20);

TEST(MediaSignature, KnownFormats) {
    const struct {
        std::string bytes;
        bool media;
    } cases[] = {
        {JPEG, true},
        {HEIC, true},
        {MOV, true},
        {std::string("\0\0\0\x20" "ftypisom\0\0\x02\0", 16), true},
        {std::string("\0\0\0\x1c" "ftypavif", 12), true},
        {"GIF89a....", true},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
        {std::string("II*\0\x08\0\0\0", 8), true},
        {std::string("MM\0*\0\0\0\x08", 8), true},
        {std::string("\x1A\x45\xDF\xA3", 4), true},
        {std::string("\0\0\0\x08wide", 8), true},
        {std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16), false},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
        {"%PDF-1.7", false},
        {std::string("\x7F" "ELF\x02\x01", 6), false},
        {"#!/bin/sh", false},
        {std::string("\xFF\xD8", 2), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_media_signature(c.bytes), c.media) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace kestrova::platform
