#pragma once

// The folders of the clone and the programs of the build that a test needs, asked by name.
// CALVENTO_FIXTURES_DIR and its kind expand to a call of this (see calvento_test_paths), so
// no absolute path lies on the command line of a test file and a clone in another folder
// reuses its compiled objects from ccache.
#ifdef __cplusplus
extern "C" const char* calventoTestPath(const char* name);
#endif
