/*
 * Defines the field tables and struct descriptions that the format tests encode, read and write.
 * The outer table refers to the other descriptions by address, and links dependent fields to their
 * count, width or selector by field id.
 */
#include "support/struct_format_testing.h"

namespace sonmira::testing {

namespace {

constexpr FieldDescription kInnerFields[] = {
    SM_SCALAR(InnerConfig, window, 1, kWireInt16, SM_REQUIRED),
    SM_SCALAR_DEFAULT(InnerConfig, threshold, 2, kWireFloat, SM_OPTIONAL, 0.25),
};

constexpr FieldDescription kEmptyFields[] = {
    SM_SCALAR(EmptyConfig, empty_field, 1, kWireInt32, SM_OPTIONAL),
};
constexpr StructDescription kEmptyConfigDescription = SM_STRUCT(EmptyConfig, kEmptyFields);

constexpr FieldDescription kOptionsFields[] = {
    SM_SCALAR_DEFAULT(OptionsConfig, level, 1, kWireInt32, SM_OPTIONAL, 7),
};

// Indexed by the value of `kind`: 0 selects EmptyConfig, 1 selects OptionsConfig, and 2 or more
// has no entry, so the order here is part of the format.
const StructDescription* const kChoices[] = {&kEmptyConfigDescription, &kOptionsConfigDescription};

// `blob` and `wide_blob` both take their element count from id 254, so one record cannot give them
// different lengths. `wide_blob` also takes its element width from id 8, and `choice` its
// alternative from id 6.
constexpr FieldDescription kOuterFields[] = {
    SM_STRUCT_FIELD(OuterConfig, inner, 1, kInnerConfigDescription, SM_REQUIRED),
    SM_POINTER_FIELD(OuterConfig, options, 2, kOptionsConfigDescription, SM_OPTIONAL),
    SM_SCALAR(OuterConfig, num_items, 3, kWireInt32, SM_OPTIONAL),
    SM_ARRAY_FIELD(OuterConfig, items, 4, kInnerConfigDescription, 3, SM_OPTIONAL),
    SM_SCALAR(OuterConfig, blob_size, 254, kWireUint16, SM_OPTIONAL),
    SM_BLOB_FIELD(OuterConfig, blob, 5, 254, 2, 16, kFieldPadded),
    SM_SCALAR(OuterConfig, kind, 6, kWireEnum8, SM_OPTIONAL),
    SM_UNION_FIELD(OuterConfig, choice, 7, 6, kChoices, SM_OPTIONAL),
    SM_SCALAR(OuterConfig, width, 8, kWireInt8, SM_OPTIONAL),
    SM_BLOB_FIELD_WIDTH_FROM(OuterConfig, wide_blob, 9, 254, 8, 0, 16, kFieldPadded),
    SM_SCALAR_DEFAULT(OuterConfig, big, 10, kWireInt64, SM_OPTIONAL, -1),
    SM_SCALAR_DEFAULT(OuterConfig, gain, 11, kWireFloat, SM_OPTIONAL, 1.5),
};

}  // namespace

const StructDescription kInnerConfigDescription = SM_STRUCT(InnerConfig, kInnerFields);
const StructDescription kOptionsConfigDescription = SM_STRUCT(OptionsConfig, kOptionsFields);
const StructDescription kOuterConfigDescription =
    SM_STRUCT_NAMED("OuterConfig", OuterConfig, kOuterFields, 4660, 2);

}  // namespace sonmira::testing
