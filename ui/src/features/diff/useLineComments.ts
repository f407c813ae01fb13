// The line-comment store of the window: the comments, the open draft and which comments are out of
// the chat. Another active thread puts every comment back in the chat.
import { useEffect, useMemo, useReducer } from "react";
import { commentsInComposer, EMPTY_COMMENTS, lineCommentReducer } from "./lineComments";

export function useLineComments(activeThreadId: string | null) {
  const [state, dispatch] = useReducer(lineCommentReducer, EMPTY_COMMENTS);
  useEffect(() => {
    dispatch({ type: "resetExclusions" });
  }, [activeThreadId]);
  // Kept while the state stands, so that what is drawn from it (the composer's chips) is not redrawn.
  const inComposer = useMemo(() => commentsInComposer(state), [state]);
  return { state, dispatch, inComposer };
}

export type LineComments = ReturnType<typeof useLineComments>;
