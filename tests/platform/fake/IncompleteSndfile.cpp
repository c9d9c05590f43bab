// A stand-in for the audio-file library that exports only sf_open: a library that loads but
// lacks the functions the backup player needs.
extern "C" void* sf_open(const char*, int, void*)
{
    return nullptr;
}
