#include "reception/ErasureCode.h"

#include "platform/VectorState.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// With k + m <= 256 at most min(k, m) <= 128 data rows are missing, and k * m <= 128 * 128.
constexpr std::size_t maxMissing = 128;
constexpr std::size_t maxProduct = 128 * 128;
constexpr std::size_t tableBytesPerCoefficient = 32; // ISA-L's expanded form of one coefficient

// dest ^= src over `length` bytes (a multiple of 8), in 16-byte lanes where the length allows.
using Bytes16 = std::uint64_t __attribute__((vector_size(16)));

void xorInto(std::uint8_t* dest, const std::uint8_t* const* sources, int count, std::size_t length) noexcept
{
    int s = 0;
    // Four sources per pass over the destination: a quarter of its loads and stores.
    for (; s + 4 <= count; s += 4) {
        const std::uint8_t* a = sources[s];
        const std::uint8_t* b = sources[s + 1];
        const std::uint8_t* c = sources[s + 2];
        const std::uint8_t* d = sources[s + 3];
        std::size_t i = 0;
        for (; i + 16 <= length; i += 16) {
            Bytes16 v, x, y, z, w;
            std::memcpy(&v, dest + i, 16);
            std::memcpy(&x, a + i, 16);
            std::memcpy(&y, b + i, 16);
            std::memcpy(&z, c + i, 16);
            std::memcpy(&w, d + i, 16);
            v ^= (x ^ y) ^ (z ^ w);
            std::memcpy(dest + i, &v, 16);
        }
        for (; i < length; i += 8) {
            std::uint64_t v, x, y, z, w;
            std::memcpy(&v, dest + i, 8);
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            std::memcpy(&z, c + i, 8);
            std::memcpy(&w, d + i, 8);
            v ^= (x ^ y) ^ (z ^ w);
            std::memcpy(dest + i, &v, 8);
        }
    }
    for (; s < count; ++s) {
        const std::uint8_t* a = sources[s];
        std::size_t i = 0;
        for (; i + 16 <= length; i += 16) {
            Bytes16 v, x;
            std::memcpy(&v, dest + i, 16);
            std::memcpy(&x, a + i, 16);
            v ^= x;
            std::memcpy(dest + i, &v, 16);
        }
        for (; i < length; i += 8) {
            std::uint64_t v, x;
            std::memcpy(&v, dest + i, 8);
            std::memcpy(&x, a + i, 8);
            v ^= x;
            std::memcpy(dest + i, &v, 8);
        }
    }
}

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
    platform::clearUpperVectorState();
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

    // The entries holding recovery rows, as many as rows are missing.
    std::array<std::uint8_t, maxRows> recoveryEntries{};
    int recoveryCount = 0;
    for (int e = 0; e < k; ++e)
        if (rows[static_cast<std::size_t>(e)].row >= k)
            recoveryEntries[static_cast<std::size_t>(recoveryCount++)] = static_cast<std::uint8_t>(e);

    if (missingCount == 1 && (rows[recoveryEntries[0]].row == k || k == 1)) {
        // One row lost and recovery row 0 at hand (or k = 1, where every recovery row is a copy):
        // the lost row is the XOR of the k rows given, built in the recovery row's place.
        Row& entry = rows[recoveryEntries[0]];
        std::array<const std::uint8_t*, maxRows> others{};
        int count = 0;
        for (int e = 0; e < k; ++e)
            if (e != recoveryEntries[0])
                others[static_cast<std::size_t>(count++)] = rows[static_cast<std::size_t>(e)].data;
        xorInto(entry.data, others.data(), count, blockLength);
        entry.row = missing[0];
        return ok;
    }

    // Only the missing rows are unknown: recovery row r gives
    //   sum over missing j of C[r][j] d_j = rec_r + sum over present j of C[r][j] d_j,
    // an e x e system A d_M = (...) in the e recovery rows at hand. With B = A^-1, missing row d
    // is sum_i B[d][i] rec_i + sum over present j of (sum_i B[d][i] C[i][j]) d_j: one decode row
    // over the k entries given. Cost e^2 (k + e) multiplications instead of a k x k inversion.
    std::uint8_t* system = matrix_.get();
    for (int i = 0; i < missingCount; ++i) {
        const int r = rows[recoveryEntries[static_cast<std::size_t>(i)]].row - k;
        for (int j = 0; j < missingCount; ++j)
            system[i * missingCount + j] = coefficient(k, m, r, missing[static_cast<std::size_t>(j)]);
    }
    std::uint8_t* inverse = inverse_.get();
    if (gf_invert_matrix(system, inverse, missingCount) != 0)
        return singular;

    std::uint8_t* decode = decodeRows_.get();
    for (int d = 0; d < missingCount; ++d) {
        const std::uint8_t* b = inverse + d * missingCount;
        int i = 0; // index of the next recovery entry
        for (int e = 0; e < k; ++e) {
            const int row = rows[static_cast<std::size_t>(e)].row;
            std::uint8_t v = 0;
            if (row >= k) {
                v = b[i++];
            } else {
                for (int q = 0; q < missingCount; ++q) {
                    const int r = rows[recoveryEntries[static_cast<std::size_t>(q)]].row - k;
                    v = static_cast<std::uint8_t>(v ^ gf_mul(b[q], coefficient(k, m, r, row)));
                }
            }
            decode[d * k + e] = v;
        }
    }
    ec_init_tables(k, missingCount, decode, tables_.get());

    std::array<std::uint8_t*, maxRows> sources{};
    std::array<std::uint8_t*, maxRows> outputs{};
    for (int e = 0; e < k; ++e)
        sources[static_cast<std::size_t>(e)] = rows[static_cast<std::size_t>(e)].data;
    for (int d = 0; d < missingCount; ++d)
        outputs[static_cast<std::size_t>(d)] = scratch_.get() + static_cast<std::size_t>(d) * blockLength;
    ec_encode_data(static_cast<int>(blockLength), k, missingCount, tables_.get(), sources.data(), outputs.data());
    platform::clearUpperVectorState();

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
