// byte_report.h -- byte strings made readable for the reports of the fuzz targets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Printable ASCII as it stands, every other byte as \xHH; cut after `limit` bytes.
std::string escaped(std::string_view bytes, std::size_t limit = 600);
// Both lengths and the neighbourhood of the first byte where the two differ.
std::string first_difference(std::string_view expected, std::string_view actual);
