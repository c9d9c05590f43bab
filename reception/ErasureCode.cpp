#include "reception/ErasureCode.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// With k + m <= 256 at most min(k, m) <= 128 data rows are missing, and k * m <= 128 * 128.
constexpr std::size_t maxMissing = 128;
constexpr std::size_t maxProduct = 128 * 128;
constexpr std::size_t tableBytesPerCoefficient = 32; // ISA-L's expanded form of one coefficient

bool validShape(int k, int m, std::size_t blockLength, std::size_t maxBlockLength) noexcept
{
    return k >= 1 && m >= 1 && k + m <= ErasureCode::maxRows && blockLength > 0
        && blockLength % ErasureCode::rowAlignment == 0 && blockLength <= maxBlockLength;
}

} // namespace

ErasureCode::ErasureCode(std::size_t maxBlockLength)
    : maxBlockLength_(maxBlockLength)
    , matrix_(new std::uint8_t[maxRows * maxRows])
    , inverse_(new std::uint8_t[maxRows * maxRows])
    , decodeRows_(new std::uint8_t[maxMissing * maxRows])
    , tables_(new std::uint8_t[tableBytesPerCoefficient * maxProduct])
    , scratch_(new std::uint8_t[maxMissing * std::max<std::size_t>(maxBlockLength, 1)])
{
}

ErasureCode::~ErasureCode() = default;

std::uint8_t ErasureCode::coefficient(int k, int m, int recoveryRow, int dataRow) noexcept
{
    if (k < 1 || m < 1 || k + m > maxRows || recoveryRow < 0 || recoveryRow >= m || dataRow < 0 || dataRow >= k)
        return 0;
    if (k == 1)
        return 1;
    // Cauchy element 1 / (x_r + y_j) with x_r = k + r, y_j = j, column j scaled by (x_0 + y_j)
    // so that row 0 is all ones. Addition in GF(256) is XOR; x_r + y_j is never 0 as x_r >= k > y_j.
    const auto x = static_cast<unsigned>(k + recoveryRow);
    const auto x0 = static_cast<unsigned>(k);
    const auto y = static_cast<unsigned>(dataRow);
    return gf_mul(static_cast<unsigned char>(x0 ^ y), gf_inv(static_cast<unsigned char>(x ^ y)));
}

int ErasureCode::encode(int k, int m, std::span<const std::uint8_t* const> dataRows,
    std::span<std::uint8_t* const> recoveryRows, std::size_t blockLength) noexcept
{
    if (!validShape(k, m, blockLength, maxBlockLength_) || dataRows.size() < static_cast<std::size_t>(k)
        || recoveryRows.size() < static_cast<std::size_t>(m))
        return badParameters;
    for (int j = 0; j < k; ++j)
        if (dataRows[static_cast<std::size_t>(j)] == nullptr)
            return badParameters;
    for (int r = 0; r < m; ++r)
        if (recoveryRows[static_cast<std::size_t>(r)] == nullptr)
            return badParameters;

    std::uint8_t* coefficients = matrix_.get();
    for (int r = 0; r < m; ++r)
        for (int j = 0; j < k; ++j)
            coefficients[r * k + j] = coefficient(k, m, r, j);
    ec_init_tables(k, m, coefficients, tables_.get());

    std::array<std::uint8_t*, maxRows> sources{};
    std::array<std::uint8_t*, maxRows> outputs{};
    for (int j = 0; j < k; ++j)
        sources[static_cast<std::size_t>(j)] = const_cast<std::uint8_t*>(dataRows[static_cast<std::size_t>(j)]);
    for (int r = 0; r < m; ++r)
        outputs[static_cast<std::size_t>(r)] = recoveryRows[static_cast<std::size_t>(r)];
    ec_encode_data(static_cast<int>(blockLength), k, m, tables_.get(), sources.data(), outputs.data());
    return ok;
}

int ErasureCode::rebuild(int k, int m, std::span<Row> rows, std::size_t blockLength) noexcept
{
    if (!validShape(k, m, blockLength, maxBlockLength_))
        return badParameters;
    if (rows.size() < static_cast<std::size_t>(k))
        return tooFewRows;

    std::array<bool, maxRows> seen{};
    int missingCount = 0;
    for (int e = 0; e < k; ++e) {
        const Row& entry = rows[static_cast<std::size_t>(e)];
        if (entry.data == nullptr || entry.row >= k + m)
            return badParameters;
        if (seen[entry.row])
            return tooFewRows;
        seen[entry.row] = true;
    }
    std::array<std::uint8_t, maxRows> missing{};
    for (int i = 0; i < k; ++i)
        if (!seen[static_cast<std::size_t>(i)])
            missing[static_cast<std::size_t>(missingCount++)] = static_cast<std::uint8_t>(i);
    if (missingCount == 0)
        return ok;

    // Row e of the present-row matrix expresses entry e in terms of the data rows.
    std::uint8_t* present = matrix_.get();
    for (int e = 0; e < k; ++e) {
        const int row = rows[static_cast<std::size_t>(e)].row;
        for (int j = 0; j < k; ++j)
            present[e * k + j] = row < k ? static_cast<std::uint8_t>(row == j ? 1 : 0) : coefficient(k, m, row - k, j);
    }
    if (gf_invert_matrix(present, inverse_.get(), k) != 0)
        return singular;

    std::uint8_t* decode = decodeRows_.get();
    for (int d = 0; d < missingCount; ++d)
        std::memcpy(
            decode + d * k, inverse_.get() + missing[static_cast<std::size_t>(d)] * k, static_cast<std::size_t>(k));
    ec_init_tables(k, missingCount, decode, tables_.get());

    std::array<std::uint8_t*, maxRows> sources{};
    std::array<std::uint8_t*, maxRows> outputs{};
    for (int e = 0; e < k; ++e)
        sources[static_cast<std::size_t>(e)] = rows[static_cast<std::size_t>(e)].data;
    for (int d = 0; d < missingCount; ++d)
        outputs[static_cast<std::size_t>(d)] = scratch_.get() + static_cast<std::size_t>(d) * blockLength;
    ec_encode_data(static_cast<int>(blockLength), k, missingCount, tables_.get(), sources.data(), outputs.data());

    // Write back only now that every row is rebuilt: the entries that held recovery rows take
    // the missing data rows in ascending order.
    int next = 0;
    for (int e = 0; e < k; ++e) {
        Row& entry = rows[static_cast<std::size_t>(e)];
        if (entry.row < k)
            continue;
        std::memcpy(entry.data, outputs[static_cast<std::size_t>(next)], blockLength);
        entry.row = missing[static_cast<std::size_t>(next)];
        ++next;
    }
    return ok;
}
