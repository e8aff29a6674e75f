package com.snapchat.djinni;

import java.util.Objects;
import java.util.function.Function;

/**
 * Either a result or an error, as returned by native operations that can fail in an expected way.
 *
 * @param <R> the type of the result
 * @param <E> the type of the error
 */
public final class Outcome<R, E> {
    private final R result;
    private final E error;
    private final boolean success;

    private Outcome(R result, E error, boolean success) {
        this.result = result;
        this.error = error;
        this.success = success;
    }

    /**
     * @param <R> the type of the result
     * @param <E> the type of the error
     * @param result the result
     * @return a successful outcome holding {@code result}
     */
    public static <R, E> Outcome<R, E> fromResult(R result) {
        return new Outcome<>(result, null, true);
    }

    /**
     * @param <R> the type of the result
     * @param <E> the type of the error
     * @param error the error
     * @return a failed outcome holding {@code error}
     */
    public static <R, E> Outcome<R, E> fromError(E error) {
        return new Outcome<>(null, error, false);
    }

    /** {@return true if this outcome holds a result} */
    public boolean isSuccess() {
        return success;
    }

    /**
     * @param fallback what to return for an error
     * @return the result, or {@code fallback} if this outcome holds an error
     */
    public R resultOr(R fallback) {
        return success ? result : fallback;
    }

    /** {@return the error, or null if this outcome holds a result} */
    public E errorOrNull() {
        return success ? null : error;
    }

    /**
     * @return the result
     * @throws IllegalStateException naming the error, if this outcome holds one
     */
    public R result() {
        if (!success) throw new IllegalStateException("outcome holds an error: " + error);
        return result;
    }

    /**
     * Applies the function that fits what this outcome holds.
     *
     * @param <T> what both functions return
     * @param onResult applied to the result
     * @param onError applied to the error
     * @return what the applied function returned
     */
    public <T> T match(Function<? super R, ? extends T> onResult, Function<? super E, ? extends T> onError) {
        return success ? onResult.apply(result) : onError.apply(error);
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof Outcome)) return false;
        Outcome<?, ?> other = (Outcome<?, ?>) o;
        return success == other.success && Objects.equals(result, other.result) && Objects.equals(error, other.error);
    }

    @Override
    public int hashCode() {
        return Objects.hash(success, result, error);
    }

    /** Names the result's type only: results may be secrets (a stored value) and must not reach a log. */
    @Override
    public String toString() {
        if (!success) return "Outcome.error(" + error + ")";
        return "Outcome.result(" + (result == null ? "null" : result.getClass().getSimpleName()) + ")";
    }
}
