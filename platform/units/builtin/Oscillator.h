#pragma once
// A band-limited oscillator: saw, square and triangle with polynomial corrections of
// their steps (PolyBLEP) and corners (PolyBLAMP), morphing continuously between them.
#include <cmath>

namespace tb::platform::builtin {

class Oscillator {
public:
    void reset(float phase = 0) { phase_ = phase; }
    // shape 0 = saw, 1 = square, 2 = triangle; values in between cross-fade.
    // increment = frequency / rate, below 0.5.
    float next(float increment, float shape) {
        const float t = phase_, dt = increment;
        float out;
        if (shape <= 0.0f) {
            out = saw(t, dt);
        } else if (shape < 1.0f) {
            const float s = saw(t, dt);
            out = s + shape * (square(t, dt) - s);
        } else if (shape == 1.0f) {
            out = square(t, dt);
        } else if (shape < 2.0f) {
            const float s = square(t, dt);
            out = s + (shape - 1.0f) * (triangle(t, dt) - s);
        } else {
            out = triangle(t, dt);
        }
        phase_ += dt;
        if (phase_ >= 1.0f) phase_ -= 1.0f;
        return out;
    }

private:
    // The correction of a unit upward step at phase 0, in samples around it.
    static float blep(float t, float dt) {
        if (t < dt) {
            float x = t / dt - 1.0f;
            return -0.5f * x * x;
        }
        if (t > 1.0f - dt) {
            float x = (t - 1.0f) / dt + 1.0f;
            return 0.5f * x * x;
        }
        return 0;
    }
    // The correction of a unit (per sample) upward slope change at phase 0.
    static float blamp(float t, float dt) {
        if (t < dt) {
            float x = 1.0f - t / dt;
            return x * x * x * (1.0f / 6.0f);
        }
        if (t > 1.0f - dt) {
            float x = (t - 1.0f) / dt + 1.0f;
            return x * x * x * (1.0f / 6.0f);
        }
        return 0;
    }
    static float wrap(float t) { return t >= 1.0f ? t - 1.0f : t; }
    static float saw(float t, float dt) { return 2.0f * t - 1.0f - 2.0f * blep(t, dt); }
    static float square(float t, float dt) {
        return (t < 0.5f ? 1.0f : -1.0f) + 2.0f * blep(t, dt) - 2.0f * blep(wrap(t + 0.5f), dt);
    }
    static float triangle(float t, float dt) {
        float naive = t < 0.5f ? 4.0f * t - 1.0f : 3.0f - 4.0f * t;
        return naive + 8.0f * dt * (blamp(t, dt) - blamp(wrap(t + 0.5f), dt));
    }

    float phase_ = 0;
};

}  // namespace tb::platform::builtin
