/*
 * Instantiates SampleFifo for each capacity its header declares extern; the two lists must match.
 */
#include "foundation/SampleFifo.h"

template class SampleFifo<float, 1'024>;
template class SampleFifo<float, 4'096>;
template class SampleFifo<float, 8'192>;
template class SampleFifo<float, 32'768>;
template class SampleFifo<float, 102'400>;
template class SampleFifo<float, 192'000>;
