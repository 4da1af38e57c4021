/*
 * Builds a fresh updater per call and ignores the share.
 */
#include "core/pkg/progress/updater.h"

namespace vantorelm::progress {

std::shared_ptr<Updater> NilUpdater::Sub(double share) { return std::make_shared<NilUpdater>(); }

}  // namespace vantorelm::progress
