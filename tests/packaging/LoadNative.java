import com.halvex.fuse.NativeLibrary;

/** Loads the folder watcher's library as a host does; with "hold", keeps it until stdin closes. */
public final class LoadNative {
    private LoadNative() {}

    public static void main(String[] args) throws Exception {
        NativeLibrary.load("folderwatch");
        System.out.println("loaded");
        if (args.length > 0 && args[0].equals("hold")) {
            System.in.readAllBytes();
        }
    }
}
