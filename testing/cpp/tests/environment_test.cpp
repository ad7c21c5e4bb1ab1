// The environment tr_add_gtest gives every test of a program: variables set
// by the build and libraries preloaded after the sanitizer runtime (with
// AddressSanitizer the program would not even start otherwise).
#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace {

TEST(TrTestingEnvironment, VariablesArriveAsWritten)
{
    const char* probe = std::getenv("TR_TESTING_ENV_PROBE");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(std::string(probe), "a \"quoted\" back\\slash $HOME");
}

TEST(TrTestingEnvironment, PreloadedLibraryIsLoaded)
{
    EXPECT_NE(::dlsym(RTLD_DEFAULT, "tr_testing_preload_probe"), nullptr);
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_NE(preload, nullptr);
    EXPECT_NE(std::string(preload).find("tr_testing_preload_probe"), std::string::npos) << preload;
}

} // namespace
