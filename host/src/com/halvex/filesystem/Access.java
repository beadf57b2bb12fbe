package com.halvex.filesystem;

/**
 * The access mode of an open request, which the bridge passes as "0", "1" or "2" (the O_RDONLY,
 * O_WRONLY and O_RDWR of the kernel's open flags). Create always opens for reading and writing.
 */
public enum Access {
    /** Opened for reading only ("0"). */
    READ,
    /** Opened for writing only ("1"). */
    WRITE,
    /** Opened for reading and writing ("2"). */
    READ_WRITE;

    /** {@return true when the handle may be written through: WRITE and READ_WRITE} */
    public boolean writes() {
        return this != READ;
    }

    /** {@return true when the handle may be read through: READ and READ_WRITE} */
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
