#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "stores/core/Store.h"

// XMP packets that the store tests of every kind holding XMP embed in their own container.
namespace bmpdpi::stores::testing {

// A packet with two rdf:Description elements of the TIFF namespace: exiftool lists both values.
inline const std::string kTwoDescriptionsPacket =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:XResolution=\"150/1\" "
    "tiff:YResolution=\"150/1\" tiff:ResolutionUnit=\"2\"/><rdf:Description "
    "xmlns:t=\"http://ns.adobe.com/tiff/1.0/\" t:XResolution=\"96/1\" "
    "t:YResolution=\"96/1\"/></rdf:RDF></x:xmpmeta>";

// Its three stores of kind in found: the first values, and one per later value (96 on its axis,
// 150 on the other).
inline void ExpectTwoDescriptionsStores(const FileStores& found, StoreKind kind) {
    std::vector<std::pair<double, double>> values;
    for (const ResolutionStore& store : found.stores) {
        if (store.kind == kind) {
            values.emplace_back(store.x, store.y);
        }
    }
    const std::vector<std::pair<double, double>> expected{{150, 150}, {96, 150}, {150, 96}};
    EXPECT_EQ(values, expected);
}

}  // namespace bmpdpi::stores::testing
