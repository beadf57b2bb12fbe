package com.halvex.filesystem;

/** The access mode that open passes as "0", "1" or "2". */
public enum Access {
    READ,
    WRITE,
    READ_WRITE;

    public boolean writes() {
        return this != READ;
    }

    public boolean reads() {
        return this != WRITE;
    }

    static Access parse(Object text) {
        return switch ((String) text) {
            case "0" -> READ;
            case "1" -> WRITE;
            case "2" -> READ_WRITE;
            default -> throw StoreException.failure(HostError.EIO, "access mode " + text);
        };
    }
}
