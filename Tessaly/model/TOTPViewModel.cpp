/*
 * Keeps a code, its countdown and the fraction of the period left, all recomputed by one refresh
 * and passed with the registrar to setIfChanged. A repeating timer owned by the model drives the
 * refreshes between start and stop.
 */
#include "Tessaly/model/TOTPViewModel.hpp"

namespace tessaly {

TOTPViewModel::TOTPViewModel(TOTPConfig config, const SymmetricKey& sessionKey, const Clock& clock)
    : config_(std::move(config)), clock_(&clock) {
    // Must come before the first refresh, which shows the placeholder when no secret is resolved.
    resolvedSecret_ = TOTPGenerator::resolveSecret(config_, sessionKey);
    refresh();
}

void TOTPViewModel::refresh() {
    // One clock reading serves both code and countdown, so they cannot fall in different periods.
    Date now = clock_->now();
    std::string code = resolvedSecret_
        ? generateCode(resolvedSecret_->key.bytes(), config_.algorithm, config_.digits, config_.period, now)
        : std::string(placeholderCode);
    std::int64_t remaining = tessaly::secondsRemaining(config_.period, now);
    // The clamp avoids dividing by zero and keeps progress above 0 and at most 1.
    double period = static_cast<double>(config_.period < 1 ? 1 : config_.period);

    setIfChanged(code_, std::move(code), registrar_, "code");
    setIfChanged(secondsRemaining_, remaining, registrar_, "secondsRemaining");
    setIfChanged(progress_, static_cast<double>(remaining) / period, registrar_, "progress");
}

void TOTPViewModel::setTimer(std::shared_ptr<Timer> timer) {
    setIfChanged(timer_, std::move(timer), registrar_, "timer");
}

void TOTPViewModel::startRefreshing(const std::shared_ptr<TOTPViewModel>& model, Scheduler& scheduler) {
    model->refresh();
    std::weak_ptr<TOTPViewModel> weak = model;
    auto timer = std::make_shared<Timer>(scheduler.scheduleRepeating(1.0, [weak] {
        if (auto live = weak.lock()) live->refresh();
    }));
    model->setTimer(std::move(timer));
}

void TOTPViewModel::stopRefreshing() {
    if (timer_) timer_->cancel();
    setTimer(nullptr);
}

}  // namespace tessaly
