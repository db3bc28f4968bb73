#pragma once

// The list's model lives with the list's views.
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"
