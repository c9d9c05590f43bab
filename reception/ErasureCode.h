#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Systematic Cauchy Reed-Solomon code over GF(256) for the recovery rows of a stream block.
//
// A block has k data rows and m recovery rows (1 <= k, 1 <= m, k + m <= 256), each `blockLength`
// bytes, a multiple of 8. Recovery row r is sum_j C[r][j] * data[j] with C a Cauchy matrix
// (x_r = k + r, y_j = j) whose columns are scaled so that row 0 is all ones: recovery row 0 is
// the XOR of the data rows, as every sender computes it, and column scaling keeps every square
// sub-matrix invertible, so any k of the k + m rows rebuild the block. With k = 1 every recovery
// row is a copy of the data row.
//
// The object owns its work area (sized at construction for `maxBlockLength`); encode and
// rebuild never allocate. One object per thread: the work area is not shared. The GF(256)
// tables behind it are constant and shared by every object.
class ErasureCode {
public:
    static constexpr int maxRows = 256; // k + m
    static constexpr std::size_t rowAlignment = 8;

    // Result codes; 0 is success.
    static constexpr int ok = 0;
    static constexpr int badParameters = 1; // k, m, block length or row numbers out of range
    static constexpr int tooFewRows = 2; // fewer than k distinct rows given
    static constexpr int singular = 3; // the rows given do not determine the block

    // One row handed to rebuild: its bytes and its row number, 0..k-1 for a data row and
    // k..k+m-1 for recovery row (row - k).
    struct Row {
        std::uint8_t* data = nullptr;
        std::uint8_t row = 0;
    };

    explicit ErasureCode(std::size_t maxBlockLength = 2048);
    ~ErasureCode();
    ErasureCode(const ErasureCode&) = delete;
    ErasureCode& operator=(const ErasureCode&) = delete;

    std::size_t maxBlockLength() const noexcept { return maxBlockLength_; }

    // Computes the m recovery rows from the k data rows. recoveryRows may not alias dataRows.
    // Non-zero result: the recovery rows are left unchanged.
    int encode(int k, int m, std::span<const std::uint8_t* const> dataRows, std::span<std::uint8_t* const> recoveryRows,
        std::size_t blockLength) noexcept;

    // Rebuilds in place from the first k entries of `rows`, which hold distinct rows of the
    // block. On success the entries that held recovery rows hold the missing data rows instead,
    // assigned in ascending order of the missing row numbers, with `row` set to the data row
    // number; entries that held data rows are untouched. Non-zero result: nothing changed, not
    // a byte of any row and no row number.
    int rebuild(int k, int m, std::span<Row> rows, std::size_t blockLength) noexcept;

    // The coefficient of data row `dataRow` in recovery row `recoveryRow` (for tests and
    // senders that want to check their matrix). 0 for arguments out of range.
    static std::uint8_t coefficient(int k, int m, int recoveryRow, int dataRow) noexcept;

private:
    std::size_t maxBlockLength_;
    std::unique_ptr<std::uint8_t[]> matrix_; // encode: the coefficients; rebuild: the e x e system of the missing rows
    std::unique_ptr<std::uint8_t[]> inverse_; // the system's inverse
    std::unique_ptr<std::uint8_t[]> decodeRows_; // per missing row, its weights of the k rows given
    std::unique_ptr<std::uint8_t[]> tables_; // expanded multiplication tables, 32 * k * rows
    std::unique_ptr<std::uint8_t[]> scratch_; // rebuilt rows before they are written back
};
